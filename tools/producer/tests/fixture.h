#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "game/vaxo/decoder.h"
#include "game/vaxo/key.h"
#include "game/vaxo/keyservice.h"
#include "producer/build.h"
#include "producer/formats.h"

namespace fixture {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void Write(const fs::path& path, const Bytes& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline vaxo::Key KeyOf(const std::string& hex)
{
    vaxo::Key k;
    k.ParseHex(hex.c_str(), hex.size());
    return k;
}

// A distinct key per (kind, n), for tables of made-up records.
inline producer::Md5Key KeyN(const char* kind, uint32_t n)
{
    const std::string text = std::string(kind) + "-" + std::to_string(n);
    return producer::Md5(text.data(), text.size());
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("vaxo-producer-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Mixed content: empty, tiny, compressible text, random bytes, sizes across block edges.
inline Bytes MakeContent(std::mt19937& rng, size_t size, int kind)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = kind == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("lorem ipsum dolor "[(i / 3) % 18]);
    return b;
}

// Decodes a whole encoded object, checked against its encoding key.
inline vaxo::Error DecodeObject(const Bytes& encoded, const vaxo::Key& eKey, Bytes* out,
                                vaxo::IKeyService* keys = nullptr)
{
    vaxo::Decoder decoder(keys, 0);
    vaxo::Error e = decoder.SetEKey(eKey, encoded.size());
    if (e != vaxo::E_SUCCESS)
        return e;
    out->clear();
    size_t pos = 0;
    std::vector<uint8_t> room(1 << 16);
    for (int guard = 0; guard < 1000000; ++guard) {
        size_t in = encoded.size() - pos;
        size_t produced = room.size();
        e = decoder.Process(encoded.data() + pos, &in, room.data(), &produced, vaxo::DECODE_FINAL);
        pos += in;
        out->insert(out->end(), room.begin(), room.begin() + static_cast<long>(produced));
        if (e != vaxo::E_SUCCESS)
            return e;
        if (in == 0 && produced == 0)
            break;
    }
    return pos == encoded.size() ? vaxo::E_SUCCESS : vaxo::E_DATA_ERROR;
}

}  // namespace fixture
