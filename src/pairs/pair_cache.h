// Per-dataset cache of the two expensive results of the pair component:
// interaction-information selection and bounded pair-candidate scoring. A call
// whose shapes, array contents (two 64-bit digests), parameters and column
// names equal an earlier call's returns the Python object that call stored.
//
// Included only by pairs_bind.cpp: the whole component has internal linkage.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/arguments.h"
#include "pairs/interaction_selection.h"
#include "pairs/pair_candidates.h"

namespace {

namespace py = pybind11;

// Length-prefixed, so no choice of names can make two lists collide.
inline std::string join_col_key(const std::vector<std::string>& names) {
    std::string key;
    for (const std::string& name : names) {
        key += std::to_string(name.size());
        key += ':';
        key += name;
        key += '|';
    }
    return key;
}

// Shape, item size and two independent 64-bit digests of the bytes in memory.
// Digest A is FNV-1a-like but deliberately starts from 0x14650FB0739D0383, not
// the usual offset basis; keys of earlier caches depend on that value.
inline std::string array_digest_key(const py::array& a) {
    if (a.data() == nullptr) return "null";
    std::string key = "ndim=" + std::to_string(a.ndim()) + ";itemsize=" + std::to_string(a.itemsize()) + ";shape=";
    std::uint64_t nbytes = static_cast<std::uint64_t>(a.itemsize());
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        key += std::to_string(a.shape(d));
        key += ',';
        nbytes = a.shape(d) < 1 ? 0 : nbytes * static_cast<std::uint64_t>(a.shape(d));
    }
    std::uint64_t digest_a = 0x14650FB0739D0383ull;
    std::uint64_t digest_b = 0x9E3778B97F4A7DA6ull;
    const auto* bytes = static_cast<const unsigned char*>(a.data());
    for (std::uint64_t i = 0; i < nbytes; ++i) {
        const std::uint64_t x = bytes[i];
        digest_a = (digest_a ^ x) * 0x100000001B3ull;
        digest_b ^= (digest_b << 6) + (digest_b >> 2) + x + 0x9E3779B97F4A7C15ull;
        digest_b *= 0x100000001B3ull;
    }
    key += ";nbytes=" + std::to_string(nbytes) + ";digest_a=" + std::to_string(digest_a) +
           ";digest_b=" + std::to_string(digest_b);
    return key;
}

inline void require_cacheable_arrays(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
}

// "n=..|p=..|ysize=..|xbytes=..|ybytes=.." shared by both keys.
inline std::string dataset_key(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y) {
    return "|n=" + std::to_string(X.shape(0)) + "|p=" + std::to_string(X.shape(1)) +
           "|ysize=" + std::to_string(y.shape(0)) + "|xbytes=" + array_digest_key(X) + "|ybytes=" + array_digest_key(y);
}

// No lock of its own: the maps and counters are touched only with the
// interpreter lock held. The uncached call releases the lock, so no iterator
// is held across it and the result is stored by key afterwards (replacing
// whatever another thread stored meanwhile).
class AugmentedPairCache {
  public:
    py::list select_interaction_information_features(const ContiguousArray<double>& X,
                                                     const ContiguousArray<std::int64_t>& y,
                                                     const std::vector<std::string>& col_names,
                                                     std::int64_t aug_feature_size, const py::object& ii_partner_size) {
        require_cacheable_arrays(X, y);
        const std::string partner =
            ii_partner_size.is_none() ? std::string("none") : std::to_string(ii_partner_size.cast<std::int64_t>());
        const std::string key = "select" + dataset_key(X, y) + "|aug=" + std::to_string(aug_feature_size) +
                                "|partner=" + partner + "|cols=" + join_col_key(col_names);
        ++select_requests_;
        if (const auto hit = select_map_.find(key); hit != select_map_.end()) {
            ++select_hits_;
            return py::reinterpret_borrow<py::list>(hit->second);
        }
        ++select_misses_;
        py::list result = ::select_interaction_information_features(X, y, col_names, aug_feature_size, ii_partner_size);
        select_map_[key] = result;
        return result;
    }

    py::tuple score_pair_candidates(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                    const std::vector<std::string>& col_names, std::int64_t top_k) {
        require_cacheable_arrays(X, y);
        const std::string key =
            "score" + dataset_key(X, y) + "|top=" + std::to_string(top_k) + "|cols=" + join_col_key(col_names);
        ++score_requests_;
        if (const auto hit = score_map_.find(key); hit != score_map_.end()) {
            ++score_hits_;
            return py::reinterpret_borrow<py::tuple>(hit->second);
        }
        ++score_misses_;
        py::tuple result = ::score_pair_candidates_bounded(X, y, col_names, top_k);
        score_map_[key] = result;
        return result;
    }

    // The maps are swapped out before the stored objects are released: a
    // destructor that runs Python code may call back into this cache.
    void clear() {
        std::map<std::string, py::object> select_old;
        std::map<std::string, py::object> score_old;
        select_old.swap(select_map_);
        score_old.swap(score_map_);
        select_requests_ = select_hits_ = select_misses_ = 0;
        score_requests_ = score_hits_ = score_misses_ = 0;
    }

    py::dict stats() const {
        py::dict d;
        d["select_requests"] = select_requests_;
        d["select_hits"] = select_hits_;
        d["select_misses"] = select_misses_;
        d["select_entries"] = static_cast<std::int64_t>(select_map_.size());
        d["score_requests"] = score_requests_;
        d["score_hits"] = score_hits_;
        d["score_misses"] = score_misses_;
        d["score_entries"] = static_cast<std::int64_t>(score_map_.size());
        return d;
    }

  private:
    std::map<std::string, py::object> select_map_;
    std::map<std::string, py::object> score_map_;
    std::int64_t select_requests_ = 0;
    std::int64_t select_hits_ = 0;
    std::int64_t select_misses_ = 0;
    std::int64_t score_requests_ = 0;
    std::int64_t score_hits_ = 0;
    std::int64_t score_misses_ = 0;
};

}  // namespace
