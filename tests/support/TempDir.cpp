/*
 * Creates a uniquely named directory under the system's temporary directory and removes it with
 * its contents on destruction; write puts files into it, and readText and linesOf read files back
 * for assertions.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelmor-test-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place, so tmpl then holds the created path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code form does not throw from the destructor; a directory that cannot be removed
    // stays.
    std::filesystem::remove_all(dir, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const
{
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    return p.string();
}

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A last line without a newline still counts: "a\nb" gives "a" and "b", and "" gives none.
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}
