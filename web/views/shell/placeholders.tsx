// Slots of AppRoot for views that have not landed yet. Each view replaces
// its placeholder in AppRoot when it arrives; until then the slot renders
// nothing, so the frame never shows stand-in content.
function Pending() {
  return null
}

export const ImageContextMenuPlaceholder = Pending
