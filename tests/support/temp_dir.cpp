/*
 * Makes a uniquely named folder and deletes it recursively in the destructor, with helpers that
 * write and read files as raw bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tidewell::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tidewell-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the real
  // folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace tidewell::test
