#pragma once

namespace brushloom {

inline constexpr const char* kProductName = "Brushloom Studio";
inline constexpr const char* kBundleIdentifier = "com.vantorel.brushloom-studio";

// Builds the application and runs it; returns only when the app ends.
int run(int argc, char** argv);

}  // namespace brushloom
