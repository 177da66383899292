// TempDir: a fresh folder under the system temp folder, removed with its contents on scope
// exit. Test helper; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvelin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers that fail the current test (and return empty) on error.
std::vector<std::uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The names in a folder, without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace corvelin::testing
