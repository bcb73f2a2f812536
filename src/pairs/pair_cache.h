// Per-dataset cache of the two expensive results of the pair component:
// interaction-information selection and bounded pair-candidate scoring. A call
// whose shapes, array contents (two 64-bit digests), parameters and column
// names equal those of a call stored before returns the result that call
// stored. Keys are built here; what is stored is up to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tanvor {

// The memory of a C-contiguous array, as the digests read it.
struct ArrayBytes {
    const void* data = nullptr;
    std::int64_t itemsize = 0;
    std::vector<std::int64_t> shape;
};

// Length-prefixed, so no choice of names can make two lists collide.
std::string join_col_key(const std::vector<std::string>& names);

// Shape, item size and two independent 64-bit digests of the bytes in memory;
// "null" for an array without data.
std::string array_digest_key(const ArrayBytes& a);

// X is 2-D and y 1-D. partner_size is empty for None.
std::string selection_cache_key(const ArrayBytes& X, const ArrayBytes& y, std::int64_t aug_feature_size,
                                std::optional<std::int64_t> partner_size, const std::vector<std::string>& names);
std::string scoring_cache_key(const ArrayBytes& X, const ArrayBytes& y, std::int64_t top_k,
                              const std::vector<std::string>& names);

struct CacheCounters {
    std::int64_t requests = 0;
    std::int64_t hits = 0;
    std::int64_t misses = 0;
};

// Results by key with their counters, no eviction. A miss is computed by the
// caller between lookup() and store(), so no iterator is held across it, and
// the store replaces whatever was stored under the key meanwhile.
template <class Stored>
class KeyedResults {
  public:
    // Counts the request and its hit or miss: the stored result on a hit,
    // nullptr on a miss.
    const Stored* lookup(const std::string& key) {
        ++counters_.requests;
        const auto hit = results_.find(key);
        if (hit == results_.end()) {
            ++counters_.misses;
            return nullptr;
        }
        ++counters_.hits;
        return &hit->second;
    }

    void store(const std::string& key, const Stored& result) { results_[key] = result; }

    // Empties the results and zeroes the counters, handing the results back:
    // releasing one may run code that calls back into the cache, so the caller
    // releases them only once every part of the cache is cleared.
    std::map<std::string, Stored> take_all() {
        std::map<std::string, Stored> taken;
        taken.swap(results_);
        counters_ = CacheCounters{};
        return taken;
    }

    const CacheCounters& counters() const { return counters_; }
    std::size_t entries() const { return results_.size(); }

  private:
    std::map<std::string, Stored> results_;
    CacheCounters counters_;
};

}  // namespace tanvor
