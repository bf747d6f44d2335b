#pragma once
// The library folder: files members fetch by their library path.
#include "server.hpp"

#include <string>
#include <string_view>

namespace oxle::server {

// Empty when `relative` is an acceptable library path: relative, "/"-separated,
// no empty, "." or ".." component, no backslash and no NUL.
std::string library_path_problem(std::string_view relative);
// The origin-relative address of a library file: "/api/v2/files?path=" and the form-encoded path.
std::string library_file_address(std::string_view relative);
std::string form_encode(std::string_view text);
// Writes a library file through a temporary file and a rename; returns its full path.
std::filesystem::path write_library_file(Context& ctx, const std::string& relative, std::string_view bytes);

}  // namespace oxle::server
