// Values fixed when the page is built (CMake cache variables of the same
// names, handed to the page build). Empty: no project link, no release check.
export const APP_VERSION: string = __BRUSHLOOM_VERSION__
export const PROJECT_URL: string = __BRUSHLOOM_PROJECT_URL__
export const RELEASE_URL: string = __BRUSHLOOM_RELEASE_URL__
