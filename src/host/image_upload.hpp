#pragma once
// Pictures the page sends as they are, as the body of a PUT or POST to the app's own scheme:
//   /__store__/image?token=…&size=…&source=…[&directory=…&imageId=…&taskId=…&index=…&createdAt=…&width=…&height=…]
// The fields are those of a data-URL store; `size` is the body's length in bytes, so that a body
// cut short is told from a whole one. The answer is the stored record, or the error text.
#include <string>
#include <string_view>

#include "store/app_paths.hpp"
#include "store/images.hpp"

namespace brushloom {

inline constexpr std::string_view kStorePathPrefix = "/__store__/";
inline constexpr std::string_view kStoreImagePath = "/__store__/image";

struct UploadAnswer {
  int status = 500;
  std::string json;  // the record, or the error text as a JSON string
};

// The value of `name` in a query ("a=1&b=2", no "?"), percent- and "+"-decoded; nullopt when the
// field is absent or badly escaped. The first occurrence counts.
std::optional<std::string> query_field(std::string_view query, std::string_view name);

// Reads the body through `read` into the image store. Blocking: run it off the UI thread.
// `stored_id`, when given, receives the id of the stored image.
UploadAnswer store_uploaded_image(const AppPaths& paths, std::string_view query, const BodyReader& read,
                                  std::string* stored_id = nullptr);

}  // namespace brushloom
