// Keys and signatures for the tests, made once with `openssl` for them and
// no one's keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_keys {

const char kKey1[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEgpIq+mcb8YaH8AM/UAqvf0XMjrFo\n"
    "07WRponQw3o9wFdQhNr/Umbgj5BSVpxZMty5A8kDqdnQ7elY19r4xVRybQ==\n"
    "-----END PUBLIC KEY-----\n";
const char kKey1Fingerprint[] = "6dd2da8d3f199ad1dfa0c53924a93f8859028b7cbf4b7e4a5828a76dfa96cab8";
const char kKey2[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERJTf7maHQ1U9pIQusRFLiRc+Isfk\n"
    "CNPFUZjsMUDO1KIH1t18qnQr1X00InL//kJIjPnyA5spCpOw2k/rDwX2YA==\n"
    "-----END PUBLIC KEY-----\n";
const char kKey2Fingerprint[] = "fc24a522103639df9cf9f23cedc4b7a20110bc2f500f195c8bfe52cb78a3eccf";
// Key 1's private half, for the native tests that sign.
const char kKey1Private[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIHrEJzo6uZp5ephkQFkGcDd5jJdLwfpX9khevIVvZBIooAoGCCqGSM49\n"
    "AwEHoUQDQgAEgpIq+mcb8YaH8AM/UAqvf0XMjrFo07WRponQw3o9wFdQhNr/Umbg\n"
    "j5BSVpxZMty5A8kDqdnQ7elY19r4xVRybQ==\n"
    "-----END EC PRIVATE KEY-----\n";

// `openssl dgst -sha256 -sign` with key 1 of SamplePackage()'s bytes (packages.h).
const char kSamplePackageSignature[] =
    "3046022100e5fa998d412e53c239bc3f46946b23cea615f20ad5eb6a435308788680a38f31022100f1a4f73710d80eb0da51d3c694"
    "27b8e30297b23eb5733ae98e01b98f590aa9b9";

inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace test_keys
