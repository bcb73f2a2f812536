/*
 * Builds the text keys for the pair cache. Each key joins a prefix naming the result kind, the
 * dataset part (row, column and label counts plus one digest key per array), the call's parameters
 * and the length-prefixed column names. Two keys are equal only when all of these match.
 */
#include "pairs/pair_cache.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tanvor {

namespace {

// "|n=..|p=..|ysize=..|xbytes=..|ybytes=.." shared by both keys.
std::string dataset_key(const ArrayBytes& X, const ArrayBytes& y) {
    return "|n=" + std::to_string(X.shape[0]) + "|p=" + std::to_string(X.shape[1]) +
           "|ysize=" + std::to_string(y.shape[0]) + "|xbytes=" + array_digest_key(X) + "|ybytes=" + array_digest_key(y);
}

}  // namespace

std::string join_col_key(const std::vector<std::string>& names) {
    std::string key;
    for (const std::string& name : names) {
        // The length prefix keeps lists apart: {"a|b"} gives "3:a|b|" while {"a", "b"} gives
        // "1:a|1:b|".
        key += std::to_string(name.size());
        key += ':';
        key += name;
        key += '|';
    }
    return key;
}

// Digest A is FNV-1a-like but starts from 0x14650FB0739D0383, not the usual
// offset basis: that value is part of the key's definition, so it is not a
// slip to correct.
std::string array_digest_key(const ArrayBytes& a) {
    if (a.data == nullptr) return "null";
    std::string key = "ndim=" + std::to_string(a.shape.size()) + ";itemsize=" + std::to_string(a.itemsize) + ";shape=";
    std::uint64_t nbytes = static_cast<std::uint64_t>(a.itemsize);
    for (const std::int64_t extent : a.shape) {
        key += std::to_string(extent);
        key += ',';
        // Any extent below 1 makes nbytes 0, and it stays 0 after that, so shape (0, 5) hashes no
        // bytes. Item size 8 with shape (3, 2) gives 8 * 3 * 2 = 48 bytes.
        nbytes = extent < 1 ? 0 : nbytes * static_cast<std::uint64_t>(extent);
    }
    std::uint64_t digest_a = 0x14650FB0739D0383ull;
    std::uint64_t digest_b = 0x9E3778B97F4A7DA6ull;
    const auto* bytes = static_cast<const unsigned char*>(a.data);
    for (std::uint64_t i = 0; i < nbytes; ++i) {
        const std::uint64_t x = bytes[i];
        digest_a = (digest_a ^ x) * 0x100000001B3ull;
        // Besides the byte, digest_b mixes in shifted copies of its own state, so it does not move
        // in step with digest_a.
        digest_b ^= (digest_b << 6) + (digest_b >> 2) + x + 0x9E3779B97F4A7C15ull;
        digest_b *= 0x100000001B3ull;
    }
    key += ";nbytes=" + std::to_string(nbytes) + ";digest_a=" + std::to_string(digest_a) +
           ";digest_b=" + std::to_string(digest_b);
    return key;
}

std::string selection_cache_key(const ArrayBytes& X, const ArrayBytes& y, std::int64_t aug_feature_size,
                                std::optional<std::int64_t> partner_size, const std::vector<std::string>& names) {
    // An empty partner_size writes "none", which is not the decimal text of any number, so None
    // stays apart from every given size.
    const std::string partner = partner_size ? std::to_string(*partner_size) : std::string("none");
    return "select" + dataset_key(X, y) + "|aug=" + std::to_string(aug_feature_size) + "|partner=" + partner +
           "|cols=" + join_col_key(names);
}

std::string scoring_cache_key(const ArrayBytes& X, const ArrayBytes& y, std::int64_t top_k,
                              const std::vector<std::string>& names) {
    // The "score" prefix, like "select" above, keeps the two kinds of key apart even for the same
    // dataset and names.
    return "score" + dataset_key(X, y) + "|top=" + std::to_string(top_k) + "|cols=" + join_col_key(names);
}

}  // namespace tanvor
