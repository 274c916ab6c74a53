#pragma once
// A finished generation job's picture, fetched by the host from the app's own service on
// loopback and stored as it streams: the page never holds its bytes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/app_paths.hpp"
#include "store/images.hpp"

namespace brushloom {

// How long the service may stay silent (before its answer or within the body) before the
// fetch is given up.
inline constexpr std::chrono::seconds kServiceOutputIdleDeadline{30};

// Job ids the service hands out are UUIDs: only ASCII letters, digits, "-" and "_" pass, at most
// 128 of them, so that an id never adds a path segment, a query or an escape to the address.
bool is_valid_job_id(std::string_view id);

// GETs /api/images/jobs/<job_id>/images/<index> from `base_url` (a loopback address only) with
// the service token, and stores the body through the same checks as the store address: type by
// its first bytes, size limit, a body cut short (Content-Length or chunked) keeps nothing. The
// answer must be 200 with an image media type and a known length (Content-Length or chunked).
// Blocking: run it off the UI thread. The error is the text the page shows.
Result<StoredImage, std::string> store_service_output(
    const AppPaths& paths, std::string_view base_url, std::string_view token, std::string_view job_id,
    std::uint32_t index, const StoreImageRequest& request,
    std::chrono::steady_clock::duration idle_deadline = kServiceOutputIdleDeadline);

}  // namespace brushloom
