#include "engine/master_filter.h"

#include <bit>

#include "units/dsp.h"

namespace viradaz {

float masterFilterCoef(float setting) {
    const float root = (setting + 1.0f) * kInv128;
    const float coef = root * root;
    return coef > 1.0f ? 1.0f : coef;
}

bool highCutRuns(const MasterFilter& highCut) {
    return std::bit_cast<uint32_t>(highCut.coef) != std::bit_cast<uint32_t>(1.0f);
}

void renderMasterFilters(MasterFilter& lowCut, MasterFilter& highCut, float* buffer,
                         uint32_t count) {
    const float lowCoef = lowCut.coef;
    const float highCoef = highCut.coef;
    const bool high = highCutRuns(highCut);
    for (uint32_t i = 0; i < count; ++i) {
        float& left = buffer[2 * i];
        float& right = buffer[2 * i + 1];
        const float dLeft = left - lowCut.stateLeft;
        lowCut.stateLeft += dLeft * lowCoef;
        left = dLeft;
        if (high) {
            highCut.stateLeft += (dLeft - highCut.stateLeft) * highCoef;
            left = highCut.stateLeft;
        }
        const float dRight = right - lowCut.stateRight;
        lowCut.stateRight += dRight * lowCoef;
        right = dRight;
        if (high) {
            highCut.stateRight += (dRight - highCut.stateRight) * highCoef;
            right = highCut.stateRight;
        }
    }
}

}  // namespace viradaz
