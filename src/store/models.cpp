#include "store/models.hpp"

namespace brushloom {

std::string StorageError::text() const {
  switch (kind) {
    case Kind::Database: return "database error: " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::Json: return "json error: " + detail;
    case Kind::PathUnavailable: return "path unavailable: " + detail;
  }
  return detail;
}

}  // namespace brushloom
