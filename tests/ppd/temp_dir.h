// A private temporary directory per test, removed with everything in it.
#ifndef QV_TESTS_PPD_TEMP_DIR_H
#define QV_TESTS_PPD_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// Creates a uniquely named directory under the system's temporary path, hands out paths and files
// inside it, and deletes the whole tree when the object goes out of scope.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvppd-XXXXXX").string();
    if (mkdtemp(pattern.data()))
      path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // An empty path_ means mkdtemp failed and there is nothing to delete. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string path() const { return path_.string(); }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  std::string write(const std::string &name, const std::string &content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

private:
  std::filesystem::path path_;
};

#endif
