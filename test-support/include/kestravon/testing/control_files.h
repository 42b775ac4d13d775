// The files through which tests steer the loopback servers and read back what they received.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestravon/support/files.h"

namespace kestravon::testing {

// Written beside and renamed, so a server never reads half a control file.
inline void write_control_file(const std::filesystem::path& path, const std::string& text) {
    auto temp = path;
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    std::filesystem::rename(temp, path);
}

// One JSON value per non-empty line; nothing when the file is missing.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

// The first line a server prints (its ports), read byte by byte so nothing after it is taken.
inline std::string read_first_line(int fd) {
    std::string line;
    char c = 0;
    for (auto n = support::read_some(fd, std::span<char>(&c, 1)); n && *n == 1 && c != '\n';
         n = support::read_some(fd, std::span<char>(&c, 1))) {
        line += c;
    }
    return line;
}

}  // namespace kestravon::testing
