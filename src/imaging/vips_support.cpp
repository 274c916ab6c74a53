#include "imaging/vips_support.hpp"

#include <mutex>

namespace brushloom::imaging {

namespace {
std::once_flag started_once;
bool started_ok = false;
std::string start_error;
}  // namespace

bool ensure_vips_started(std::string* error) {
  std::call_once(started_once, [] {
    started_ok = VIPS_INIT("brushloom-studio") == 0;
    if (!started_ok) {
      start_error = take_vips_error();
      return;
    }
    // The host decodes files it wrote itself; keep libvips' operation cache small, since
    // the same picture is rarely worked on twice in a row and its memory is better left free.
    vips_cache_set_max(16);
    vips_cache_set_max_mem(64 * 1024 * 1024);
  });
  if (!started_ok && error) *error = start_error;
  return started_ok;
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace brushloom::imaging
