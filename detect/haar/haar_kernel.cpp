// Compiled once per instruction set by Highway's foreach_target. Built with
// -ffp-contract=off: a fused multiply-add would round differently from
// OpenCV's separate multiply and add, and change which windows pass.
#include "haar_kernel.h"

// AVX-512 does not pay: with 16 windows per vector more of them stay alive
// to the deeper stages, and whole scans took 5-13 % longer than with AVX2.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "haar_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace velmora::haar {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
#if HWY_TARGET == HWY_SCALAR
// One lane: its double fits the same vector.
using DD = hn::Rebind<double, DF>;
#else
// Half the float lanes per double vector, in two accumulators.
using DH = hn::Half<DF>;
using DD = hn::Rebind<double, DH>;
#endif
constexpr size_t accumulators = hn::MaxLanes(DF()) / hn::MaxLanes(DD());

HWY_INLINE hn::Vec<DI> rectSum(DI di, const std::int32_t* p, const Corners& c) {
    // OpenCV's order; integer, so any order gives the same sum.
    return hn::Add(hn::Sub(hn::Sub(hn::LoadU(di, p + c[0]), hn::LoadU(di, p + c[1])), hn::LoadU(di, p + c[2])),
                   hn::LoadU(di, p + c[3]));
}

// Lanes whose stage sum reaches the stage threshold, as bits.
template <bool IntegerWeights>
HWY_INLINE unsigned passStage(const KernelCascade& c, const KernelStage& stage, const std::int32_t* p,
                              hn::Vec<DF> nf) {
    const DF df;
    const DI di;
    const DD dd;
    auto acc0 = hn::Zero(dd);
    auto acc1 = hn::Zero(dd);
    const KernelStump* s = c.stumps + stage.first;
    for (int k = 0; k < stage.count; ++k, ++s) {
        // (w0 S0 + w1 S1) + w2 S2 in float, then times the window's factor.
        hn::Vec<DF> f;
        if (IntegerWeights) {
            // Every product and sum is an integer below 2^24, which float
            // holds exactly: the same value, without three conversions.
            auto v = hn::Add(hn::Mul(rectSum(di, p, s->rect[0]), hn::Set(di, s->integerWeight[0])),
                             hn::Mul(rectSum(di, p, s->rect[1]), hn::Set(di, s->integerWeight[1])));
            if (s->integerWeight[2] != 0)
                v = hn::Add(v, hn::Mul(rectSum(di, p, s->rect[2]), hn::Set(di, s->integerWeight[2])));
            f = hn::ConvertTo(df, v);
        } else {
            f = hn::Add(hn::Mul(hn::ConvertTo(df, rectSum(di, p, s->rect[0])), hn::Set(df, s->weight[0])),
                        hn::Mul(hn::ConvertTo(df, rectSum(di, p, s->rect[1])), hn::Set(df, s->weight[1])));
            if (s->weight[2] != 0.0f)
                f = hn::Add(f, hn::Mul(hn::ConvertTo(df, rectSum(di, p, s->rect[2])), hn::Set(df, s->weight[2])));
        }
        f = hn::Mul(f, nf);
        const auto leaf = hn::IfThenElse(hn::Lt(f, hn::Set(df, s->threshold)), hn::Set(df, s->left),
                                         hn::Set(df, s->right));
        // Leaf values add up in double, stump by stump, as OpenCV's do.
#if HWY_TARGET == HWY_SCALAR
        acc0 = hn::Add(acc0, hn::PromoteTo(dd, leaf));
#else
        const DH dh;
        acc0 = hn::Add(acc0, hn::PromoteTo(dd, hn::LowerHalf(dh, leaf)));
        acc1 = hn::Add(acc1, hn::PromoteTo(dd, hn::UpperHalf(dh, leaf)));
#endif
    }
    const size_t part = hn::Lanes(dd);
    HWY_ALIGN double sums[accumulators * hn::MaxLanes(dd)];
    hn::Store(acc0, dd, sums);
    if (accumulators > 1) hn::Store(acc1, dd, sums + part);
    unsigned bits = 0;
    for (size_t i = 0; i < accumulators * part; ++i)
        if (!(sums[i] < stage.threshold)) bits |= 1u << i;
    return bits;
}

// OpenCV's variance normalisation of the windows of one double vector: their
// factors into `factors`, and as bits those that pass (enough contrast).
template <class V>
HWY_INLINE unsigned normalise(const KernelCascade& c, V sum, V sqsum, float* factors) {
    const DD dd;
    const hn::Rebind<float, DD> df;
    const auto area = hn::Set(dd, c.normArea);
    const auto s = hn::PromoteTo(dd, sum);
    const auto nf = hn::Sub(hn::Mul(area, hn::PromoteTo(dd, sqsum)), hn::Mul(s, s));
    const auto positive = hn::Gt(nf, hn::Zero(dd));
    const auto inverse = hn::IfThenElse(positive, hn::Div(hn::Set(dd, 1.0), hn::Sqrt(nf)), hn::Set(dd, 1.0));
    const auto factor = hn::DemoteTo(df, inverse);
    hn::StoreU(factor, df, factors);
    const auto pass = hn::And(positive, hn::Lt(hn::Mul(area, hn::PromoteTo(dd, factor)), hn::Set(dd, 1e-1)));
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(dd, pass, bits);
    return bits[0];
}

template <bool IntegerWeights>
void ScanRowsWith(const KernelCascade& c, const KernelLevel& level, int y0, int y1,
                  std::vector<std::int32_t>& hitsXY) {
    const DF df;
    const DI di;
    const int lanes = static_cast<int>(hn::Lanes(df));
    const int step = level.step;
    HWY_ALIGN float factors[hn::MaxLanes(df)];
    for (int y = y0; y < y1; y += step) {
        const std::int32_t* row = level.sum + static_cast<std::ptrdiff_t>(y) * level.stride;
        const std::int32_t* sqrow = level.sqsum + static_cast<std::ptrdiff_t>(y) * level.stride;
        bool skip = false;  // the previous visited window failed the first stage
        for (int x0 = 0; x0 < level.width; x0 += lanes * step) {
            const std::int32_t* p = row + x0 / step;
            const std::int32_t* q = sqrow + x0 / step;
            const int inBlock = std::min(lanes, (level.width - x0 + step - 1) / step);
            const unsigned inRow = inBlock >= 32 ? ~0u : (1u << inBlock) - 1;
            // A flat window (or one with too little contrast) is rejected
            // before any stage, exactly as OpenCV rejects it.
            const auto sum = rectSum(di, p, c.norm);
            const auto sqsum = rectSum(di, q, c.norm);
#if HWY_TARGET == HWY_SCALAR
            unsigned valid = normalise(c, sum, sqsum, factors);
#else
            const hn::Half<DI> dh;
            const int part = lanes / 2;
            unsigned valid = normalise(c, hn::LowerHalf(dh, sum), hn::LowerHalf(dh, sqsum), factors) |
                             normalise(c, hn::UpperHalf(dh, sum), hn::UpperHalf(dh, sqsum), factors + part) << part;
#endif
            valid &= inRow;
            const auto nf = hn::Load(df, factors);
            const unsigned pass0 = valid ? passStage<IntegerWeights>(c, c.stages[0], p, nf) & valid : 0;
            unsigned alive = 0;
            for (int i = 0; i < inBlock; ++i) {
                if (skip) {
                    skip = false;
                    continue;
                }
                const bool passed = pass0 >> i & 1;
                if (passed) alive |= 1u << i;
                skip = (valid >> i & 1) && !passed;
            }
            // All stages on every lane while any window is still alive: a
            // lane costs nothing extra, a branch per lane would.
            for (int s = 1; s < c.nstages && alive; ++s) alive &= passStage<IntegerWeights>(c, c.stages[s], p, nf);
            for (int i = 0; alive; ++i, alive >>= 1)
                if (alive & 1) {
                    hitsXY.push_back(x0 + i * step);
                    hitsXY.push_back(y);
                }
        }
    }
}

void ScanRows(const KernelCascade& c, const KernelLevel& level, int y0, int y1,
              std::vector<std::int32_t>& hitsXY) {
    if (c.integerWeights)
        ScanRowsWith<true>(c, level, y0, y1, hitsXY);
    else
        ScanRowsWith<false>(c, level, y0, y1, hitsXY);
}

// Which compilation of this file runs: what the tests check dispatch by.
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace velmora::haar
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmora::haar {

HWY_EXPORT(ScanRows);
HWY_EXPORT(TargetName);

namespace {
void scanRowsDispatched(const KernelCascade& c, const KernelLevel& level, int y0, int y1,
                        std::vector<std::int32_t>& hitsXY) {
    HWY_DYNAMIC_DISPATCH(ScanRows)(c, level, y0, y1, hitsXY);
}
}  // namespace

ScanRowsFn scanRowsFunction(Kernel kernel) {
    if (kernel == Kernel::Baseline) return &HWY_STATIC_DISPATCH(ScanRows);
    return &scanRowsDispatched;
}

std::vector<std::int64_t> compiledTargets() { return hwy::SupportedAndGeneratedTargets(); }

std::string dispatchedTargetName() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

std::string baselineTargetName() { return HWY_STATIC_DISPATCH(TargetName)(); }

}  // namespace velmora::haar
#endif
