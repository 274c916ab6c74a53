#pragma once
// Error kinds and records shared by the storage and image modules.
#include <string>

namespace brushloom {

struct StorageError {
  enum class Kind { Database, Io, Json, PathUnavailable };
  Kind kind;
  std::string detail;

  static StorageError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static StorageError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static StorageError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static StorageError path_unavailable(std::string detail) { return {Kind::PathUnavailable, std::move(detail)}; }

  // The text the page receives: prefix followed by the detail.
  std::string text() const;
};

}  // namespace brushloom
