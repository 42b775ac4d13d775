// Build step: turns the web build into the executable's embedded files.
//
//   embed_web_files web <dist folder> <output folder>
//       checks that the folder holds the page, one module script and one style sheet, that the
//       page names exactly those two and holds no inline script or style, compresses each file
//       with brotli and writes embedded_web_files.cpp, whose table refers to the compressed
//       files through .incbin.
//   embed_web_files icon <output folder>
//       draws the 512 x 512 RGBA window icon and writes window_icon.cpp the same way.
//
// Any refusal prints why and exits 1, which fails the build.
#include <brotli/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& why) {
    std::cerr << "embed_web_files: " << why << '\n';
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        refuse("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            refuse("cannot write " + temporary.string());
        }
    }
    // Leave an unchanged output untouched so that its object is not rebuilt.
    std::error_code ignored;
    if (fs::exists(path, ignored) && read_file(path) == bytes) {
        fs::remove(temporary, ignored);
        return;
    }
    fs::rename(temporary, path);
}

std::string compress(const std::string& bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, out.data())) {
        refuse("brotli compression failed");
    }
    return {reinterpret_cast<const char*>(out.data()), size};
}

// An assembler string literal for a path: quotes and backslashes escaped.
std::string asm_quoted(const fs::path& path) {
    std::string out = "\\\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') {
            out += "\\\\\\";
        }
        out += c;
    }
    return out + "\\\"";
}

std::string incbin(const std::string& symbol, const fs::path& file) {
    std::ostringstream out;
    out << "asm(\".section .rodata\\n.balign 16\\n.type " << symbol << ", @object\\n"
        << symbol << ":\\n.incbin " << asm_quoted(fs::absolute(file)) << "\\n.size " << symbol
        << ", .-" << symbol << "\\n.previous\\n\");\n"
        << "extern \"C\" const std::uint8_t " << symbol << "[];\n";
    return out.str();
}

void check_page(const std::string& page, const std::vector<std::string>& asset_keys) {
    std::vector<std::string> referenced;
    const std::regex reference(R"re(\b(?:src|href)="([^"]*)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), reference), end; it != end; ++it) {
        referenced.push_back((*it)[1].str());
    }
    std::vector<std::string> expected = asset_keys;
    std::sort(referenced.begin(), referenced.end());
    std::sort(expected.begin(), expected.end());
    if (referenced != expected) {
        refuse("index.html does not name exactly the embedded files");
    }
    const std::regex script(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re", std::regex::icase);
    for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it) {
        const std::string attributes = (*it)[1].str();
        const std::string body = (*it)[2].str();
        if (attributes.find("src=") == std::string::npos ||
            body.find_first_not_of(" \t\r\n") != std::string::npos) {
            refuse("index.html holds an inline script");
        }
    }
    if (std::regex_search(page, std::regex(R"re(<style\b|\sstyle=|\son[a-z]+=|javascript:)re",
                                           std::regex::icase))) {
        refuse("index.html holds an inline style or script");
    }
}

void embed_web(const fs::path& dist, const fs::path& out) {
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) {
            keys.push_back("/" + fs::relative(entry.path(), dist).generic_string());
        }
    }
    std::sort(keys.begin(), keys.end());
    const auto matches = [&](const char* pattern) {
        return std::count_if(keys.begin(), keys.end(), [&](const std::string& key) {
            return std::regex_match(key, std::regex(pattern));
        });
    };
    if (keys.size() != 3 || matches(R"(/index\.html)") != 1 ||
        matches(R"(/assets/[A-Za-z0-9_.-]+\.js)") != 1 ||
        matches(R"(/assets/[A-Za-z0-9_.-]+\.css)") != 1) {
        refuse("the web build must hold index.html, one script and one style sheet");
    }
    std::vector<std::string> asset_keys;
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(asset_keys),
                 [](const std::string& key) { return key != "/index.html"; });
    check_page(read_file(dist / "index.html"), asset_keys);

    fs::create_directories(out / "web");
    std::ostringstream cpp;
    cpp << "// Generated by embed_web_files from the web build; do not edit.\n"
        << "#include <cstdint>\n\n#include \"kestravon/shell/embedded_assets.h\"\n\n";
    std::ostringstream rows;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string compressed = compress(read_file(dist / keys[i].substr(1)));
        const fs::path file = out / "web" / (std::to_string(i) + ".br");
        write_file(file, compressed);
        const std::string symbol = "kestravon_web_file_" + std::to_string(i);
        cpp << incbin(symbol, file);
        rows << "    {\"" << keys[i] << "\", {" << symbol << ", " << compressed.size() << "}},\n";
    }
    cpp << "\nnamespace kestravon::shell {\nnamespace {\n"
        << "constexpr EmbeddedFile kFiles[] = {\n"
        << rows.str() << "};\n"
        << "// The page has no inline script and the shell's own document-start script is not\n"
        << "// subject to the page's policy, so no hash is needed.\n"
        << "constexpr PageHashes kPages[] = {{\"/index.html\", {}}};\n"
        << "}  // namespace\n\n"
        << "EmbeddedAssetTable embedded_web_files() { return {kFiles, {}, kPages}; }\n\n"
        << "}  // namespace kestravon::shell\n";
    write_file(out / "embedded_web_files.cpp", cpp.str());
}

// Coverage of a rounded rectangle at a point: signed distance, smoothed over one pixel.
double rounded_box(double x, double y, double left, double top, double right, double bottom,
                   double radius) {
    const double cx = std::clamp(x, left + radius, right - radius);
    const double cy = std::clamp(y, top + radius, bottom - radius);
    const double distance = std::hypot(x - cx, y - cy) - radius;
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

struct Rgba {
    double r, g, b, a;
};

Rgba over(Rgba top, Rgba below) {
    const double a = top.a + below.a * (1 - top.a);
    if (a <= 0) {
        return {0, 0, 0, 0};
    }
    const auto mix = [&](double t, double b) {
        return (t * top.a + b * below.a * (1 - top.a)) / a;
    };
    return {mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), a};
}

void embed_icon(const fs::path& out) {
    constexpr int kSize = 512;
    const Rgba rim{0x66, 0x84, 0xb6, 1};
    const Rgba navy{0x17, 0x25, 0x3d, 1};
    const Rgba bar{0x8e, 0xb4, 0xf5, 1};
    std::string pixels(static_cast<std::size_t>(kSize) * kSize * 4, '\0');
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            Rgba colour{0, 0, 0, 0};
            const auto paint = [&](Rgba paint_colour, double coverage) {
                paint_colour.a *= coverage;
                colour = over(paint_colour, colour);
            };
            paint(rim, rounded_box(px, py, 24, 24, 488, 488, 104));
            paint(navy, rounded_box(px, py, 40, 40, 472, 472, 88));
            paint(bar, rounded_box(px, py, 136, 196, 376, 244, 24));
            paint(bar, rounded_box(px, py, 136, 268, 296, 316, 24));
            const std::size_t at =
                (static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4;
            pixels[at] = static_cast<char>(std::lround(colour.r));
            pixels[at + 1] = static_cast<char>(std::lround(colour.g));
            pixels[at + 2] = static_cast<char>(std::lround(colour.b));
            pixels[at + 3] = static_cast<char>(std::lround(colour.a * 255));
        }
    }
    fs::create_directories(out);
    write_file(out / "window_icon.rgba", pixels);
    std::ostringstream cpp;
    cpp << "// Generated by embed_web_files; do not edit.\n"
        << "#include <cstdint>\n\n#include \"kestravon/shell/window_icon.h\"\n\n"
        << incbin("kestravon_window_icon", out / "window_icon.rgba")
        << "\nnamespace kestravon::shell {\n\n"
        << "std::span<const std::uint8_t> default_window_icon() {\n"
        << "    return {kestravon_window_icon, " << pixels.size() << "};\n}\n\n"
        << "}  // namespace kestravon::shell\n";
    write_file(out / "window_icon.cpp", cpp.str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "web") {
        embed_web(args[1], args[2]);
        return 0;
    }
    if (args.size() == 2 && args[0] == "icon") {
        embed_icon(args[1]);
        return 0;
    }
    std::cerr << "usage: embed_web_files web <dist> <out> | icon <out>\n";
    return 2;
}
