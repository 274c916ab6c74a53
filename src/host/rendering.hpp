#pragma once
// How the web view composites its layers. WebKit's accelerated compositing is fast on a real GPU
// but, without one, runs on a software GL driver (llvmpipe) where every frame of a scrolled
// gallery costs hundreds of milliseconds; painting without composited layers is then many times
// faster. `BRUSHLOOM_HARDWARE_ACCELERATION` ("on" / "off") overrides the guess.
#include <filesystem>
#include <optional>
#include <string_view>

namespace brushloom {

enum class Compositing { Accelerated, Software };

struct CompositingChoice {
  Compositing mode = Compositing::Accelerated;
  std::string_view reason;  // for the runtime log
};

// `override_value`: the environment variable's value when it is set. `dri_dir`: where the kernel
// lists render nodes ("/dev/dri" on Linux); a GPU that can render has a usable "renderD*" node.
CompositingChoice choose_compositing(std::optional<std::string_view> override_value,
                                     const std::filesystem::path& dri_dir);

}  // namespace brushloom
