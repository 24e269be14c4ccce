/*
 * The constructor makes the folder and the destructor deletes it with its contents, so paths from
 * str() are good only while the object lives.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tests/support/file_text.h"

struct temp_dir_t
{
    std::filesystem::path path;

    temp_dir_t()
    {
        // mkdtemp overwrites the X characters in place, so it needs a writable string.
        std::string templ = (std::filesystem::temp_directory_path() / "sonvia-common-XXXXXX").string();
        path = mkdtemp(templ.data());
    }
    ~temp_dir_t()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string str(const std::string& child = {}) const
    {
        return child.empty() ? path.string() : (path / child).string();
    }
    void write(const std::string& child, const std::string& text) const
    {
        std::filesystem::create_directories((path / child).parent_path());
        std::ofstream(path / child, std::ios::binary) << text;
    }
};
