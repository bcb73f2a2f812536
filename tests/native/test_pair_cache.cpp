// The cache's keys and its bookkeeping of stored results, which Python sees
// only through hits and misses.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pairs/pair_cache.h"

namespace {

using tanvor::ArrayBytes;

// The key spells ndim, itemsize, each extent followed by a comma, nbytes and two digests; missing
// data gives "null" whatever the shape.
TEST(PairCacheKeys, DigestsFollowTheirDefinitionOnKnownArrays) {
    const std::int64_t one = 1;
    EXPECT_EQ(tanvor::array_digest_key(ArrayBytes{&one, 8, {1}}),
              "ndim=1;itemsize=8;shape=1,;nbytes=8;digest_a=2955283251572180930;digest_b=15662067045443426703");
    // A zero extent reads no bytes, so both digests keep their starting values.
    const double cell = 0.0;
    // nbytes is the product of the extents times itemsize, so 3 x 0 gives 0.
    EXPECT_EQ(tanvor::array_digest_key(ArrayBytes{&cell, 8, {3, 0}}),
              "ndim=2;itemsize=8;shape=3,0,;nbytes=0;digest_a=1469598103934665603;digest_b=11400713719811571110");
    EXPECT_EQ(tanvor::array_digest_key(ArrayBytes{nullptr, 8, {0}}), "null");
}

TEST(PairCacheKeys, EqualBytesShareADigestAndOneChangedByteDoesNot) {
    const std::vector<double> a{1.5, -2.0, 3.25, 0.0};
    std::vector<double> b = a;
    EXPECT_EQ(tanvor::array_digest_key(ArrayBytes{a.data(), 8, {2, 2}}),
              tanvor::array_digest_key(ArrayBytes{b.data(), 8, {2, 2}}));
    // The same bytes under another shape give another key, because the shape is part of it.
    EXPECT_NE(tanvor::array_digest_key(ArrayBytes{a.data(), 8, {2, 2}}),
              tanvor::array_digest_key(ArrayBytes{a.data(), 8, {4, 1}}));
    // Digests are taken over bytes, not values, so -0.0 and 0.0 give different keys.
    b[3] = -0.0;  // equal value, other bytes
    EXPECT_NE(tanvor::array_digest_key(ArrayBytes{a.data(), 8, {2, 2}}),
              tanvor::array_digest_key(ArrayBytes{b.data(), 8, {2, 2}}));
}

// Each name is written as its length, a colon, the name and a bar: {"a|1:b"} becomes "5:a|1:b|"
// against "1:a|1:b|", and {"ab", ""} becomes "2:ab|0:|".
TEST(PairCacheKeys, NamesAreLengthPrefixedSoNoJoinCollides) {
    EXPECT_EQ(tanvor::join_col_key({}), "");
    EXPECT_EQ(tanvor::join_col_key({"a", "bc"}), "1:a|2:bc|");
    EXPECT_NE(tanvor::join_col_key({"a|1:b"}), tanvor::join_col_key({"a", "b"}));
    EXPECT_NE(tanvor::join_col_key({"ab", ""}), tanvor::join_col_key({"a", "b"}));
}

TEST(PairCacheKeys, KeysSpellEveryPart) {
    const double x = 2.0;
    const std::int64_t y = 1;
    const ArrayBytes X{&x, 8, {1, 1}};
    const ArrayBytes Y{&y, 8, {1}};
    const std::string data =
        "|n=1|p=1|ysize=1|xbytes=" + tanvor::array_digest_key(X) + "|ybytes=" + tanvor::array_digest_key(Y);
    EXPECT_EQ(tanvor::selection_cache_key(X, Y, 3, std::nullopt, {"a"}),
              "select" + data + "|aug=3|partner=none|cols=1:a|");
    // A partner of -1 is spelled as a number and stays distinct from "none".
    EXPECT_EQ(tanvor::selection_cache_key(X, Y, 3, -1, {"a"}), "select" + data + "|aug=3|partner=-1|cols=1:a|");
    EXPECT_EQ(tanvor::scoring_cache_key(X, Y, -5, {"a"}), "score" + data + "|top=-5|cols=1:a|");
}

// Only lookups are counted: five lookups, of which three find "k" and two miss; store changes no
// counter.
TEST(PairCacheResults, CountsRequestsAndReturnsTheStoredResult) {
    tanvor::KeyedResults<std::string> results;
    EXPECT_EQ(results.lookup("k"), nullptr);
    results.store("k", "first");
    const std::string* hit = results.lookup("k");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "first");
    EXPECT_EQ(results.lookup("k"), hit);  // the stored object itself, every time
    // A miss computed meanwhile by another caller replaces the stored result.
    results.store("k", "second");
    EXPECT_EQ(*results.lookup("k"), "second");
    EXPECT_EQ(results.lookup("other"), nullptr);
    EXPECT_EQ(results.counters().requests, 5);
    EXPECT_EQ(results.counters().hits, 3);
    EXPECT_EQ(results.counters().misses, 2);
    EXPECT_EQ(results.entries(), 1u);
}

// A result whose release looks at the cache, as a Python destructor may.
struct Watcher {
    // On release it records the cache's entry count plus its request count at that moment.
    const tanvor::KeyedResults<Watcher>* cache = nullptr;
    std::vector<std::int64_t>* seen = nullptr;
    ~Watcher() {
        if (cache != nullptr) seen->push_back(static_cast<std::int64_t>(cache->entries()) + cache->counters().requests);
    }
};

// Before take_all the cache holds two entries after one request, so a release inside it would
// record 3; the recorded 0s show entries and counters are both cleared before the taken results
// are released, and no stored result is released during take_all itself.
TEST(PairCacheResults, TakingAllEmptiesTheCacheBeforeAnyResultIsReleased) {
    tanvor::KeyedResults<Watcher> results;
    std::vector<std::int64_t> seen;
    results.lookup("a");
    results.store("a", Watcher{&results, &seen});
    results.store("b", Watcher{&results, &seen});
    seen.clear();  // the temporaries' releases
    {
        const std::map<std::string, Watcher> taken = results.take_all();
        EXPECT_EQ(taken.size(), 2u);
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0}));
}

}  // namespace
