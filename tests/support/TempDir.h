// A temporary directory removed with everything in it at the end of a test.
#pragma once

#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    // path()/name
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Writes `text` to path()/name (creating subdirectories) and returns the path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string dir;
};

// The whole text of a file ("" when it cannot be read).
std::string readText(const std::string& path);
// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string& text);
