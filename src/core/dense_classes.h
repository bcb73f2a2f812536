// The one order-preserving dense recoding of class labels.
//
// Count tables indexed by the label value are sized by the largest label,
// which the caller may set anywhere up to 2^31 - 1 (2^63 - 1 in the pair
// component). Numbering the distinct labels present 0, 1, ... in ascending
// order bounds every table by the row count instead. Classes keep their order
// and a class that no row holds adds nothing to any sum, so an entropy or gain
// summed over the dense classes is bit-identical to one over label values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tanvor {

class DenseClasses {
  public:
    // Classes are the distinct labels of labels[0, n) that lie in [0, upper),
    // or that are not negative when no upper bound is given; every other
    // label belongs to no class.
    DenseClasses(const std::int32_t* labels, std::size_t n, std::int64_t upper);
    DenseClasses(const std::int64_t* labels, std::size_t n, std::int64_t upper);
    DenseClasses(const std::int32_t* labels, std::size_t n);
    DenseClasses(const std::int64_t* labels, std::size_t n);

    std::size_t n_classes() const { return n_classes_; }

    // The class of a label, -1 when it is out of range or is none of the
    // labels the recoding was built from.
    std::int64_t operator()(std::int64_t label) const {
        // The table, when there is one, ends at the largest label in range,
        // and a negative label wraps past its end.
        if (static_cast<std::uint64_t>(label) < class_of_value_.size()) return class_of_value_[label];
        if (by_value_ || label < 0 || label > max_label_) return -1;
        return class_among_values(label);
    }

  private:
    template <class Label>
    void build(const Label* labels, std::size_t n);
    std::int64_t class_among_values(std::int64_t label) const;

    std::int64_t max_label_ = std::numeric_limits<std::int64_t>::max();  // largest label in range
    std::size_t n_classes_ = 0;
    // Labels up to about the row count index a table; larger ones are found in
    // the ascending list of the distinct labels.
    bool by_value_ = true;
    std::vector<std::int32_t> class_of_value_;  // -1 for a value no row holds
    std::vector<std::int64_t> values_;
};

}  // namespace tanvor
