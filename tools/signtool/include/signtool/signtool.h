#pragma once
// Signing an executable (a detached CMS signature over its signed range, kept
// in the certificate table at its end) and setting its per-download data.

#include <string>
#include <vector>

namespace signtool {

struct SignOptions {
    std::string certificate;  // PEM signer certificate
    std::string key;          // PEM private key
    std::string chain;        // optional PEM file of intermediate certificates
};

// Replaces any earlier signature; other entries are kept behind it.
bool SignFile(const std::string& path, const SignOptions& options, std::string* error);
// Adds or replaces the first per-download data entry; the data is stored as a
// zero-terminated text padded with zeros to a 4096-byte block.
bool SetDownloadData(const std::string& path, const std::string& text, std::string* error);
// The per-download text, up to its first zero byte; empty when there is none.
bool ReadDownloadData(const std::string& path, std::string* text, std::string* error);

}  // namespace signtool
