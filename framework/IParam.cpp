/*
 * Sets up a parameter's range, step and texts, and converts its values between plain, normalized
 * and text forms. InitEnum builds on InitDouble and then turns the parameter into an enumeration
 * with item texts. Constrain is the one rounding and clamping path: Set, FromNormalized and
 * StringToValue all pass through it. The display precision is worked out once, at init, from the
 * step.
 */
#include "IParam.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iplug {

// snprintf cuts the text to kTextSize - 1 characters and always terminates it; a null source gives
// an empty text.
void IParam::CopyText(char* dst, const char* src) {
  if (!src) src = "";
  std::snprintf(dst, kTextSize, "%s", src);
}

void IParam::InitDouble(const char* name, double defaultVal, double minVal, double maxVal,
                        double step, const char* label, int flags, const char* group,
                        EShape shape) {
  mType = EParamType::kTypeDouble;
  mShape = shape;
  // A range given in reverse is swapped, so (min 10, max 0) becomes 0..10.
  mMin = std::min(minVal, maxVal);
  mMax = std::max(minVal, maxVal);
  mStep = step > 0.0 ? step : 0.0;
  mFlags = flags;
  CopyText(mName, name);
  CopyText(mLabel, label);
  CopyText(mGroup, group);
  // Decimals shown: enough to resolve one step (0.001 -> 3, 0.1 -> 1, 1 -> 0).
  mDisplayPrecision = 0;
  if (mStep > 0.0) {
    double s = mStep;
    // Multiplies the step by ten until it is whole. For a step of 0.25: 2.5 gives 1 decimal, then
    // 25 gives 2 decimals. The cap of 6 stops steps such as 1/3, which never become whole.
    while (mDisplayPrecision < 6 && std::fabs(s - std::round(s)) > 1e-9) {
      s *= 10.0;
      ++mDisplayPrecision;
    }
  }
  // Runs after the range, step and flags are set, because Constrain reads all of them.
  mDefault = Constrain(defaultVal);
  mValue.store(mDefault, std::memory_order_relaxed);
}

void IParam::InitEnum(const char* name, int defaultVal, int nEnums, const char* label, int flags,
                      const char* group, std::initializer_list<const char*> texts) {
  nEnums = std::clamp(nEnums, 1, kMaxEnumItems);
  InitDouble(name, static_cast<double>(defaultVal), 0.0, static_cast<double>(nEnums - 1), 1.0,
             label, flags | kFlagStepped, group);
  // Set after InitDouble, which stores kTypeDouble.
  mType = EParamType::kTypeEnum;
  mNumTexts = 0;
  for (const char* t : texts) {
    // Texts beyond nEnums are ignored. With fewer texts than items, the items without text display
    // as numbers.
    if (mNumTexts >= nEnums) break;
    CopyText(mTexts[mNumTexts++], t);
  }
}

double IParam::Constrain(double plain) const {
  if (std::isnan(plain)) return plain;
  double v = plain;
  // For a step of 0.5, the value 1.3 gives 2.6, which rounds to 3, so 1.5 is stored. A step of 0
  // skips rounding even when the parameter is stepped.
  if (IsStepped() && mStep > 0.0) v = std::round(v / mStep) * mStep;
  return std::clamp(v, mMin, mMax);
}

double IParam::ToNormalized(double plain) const {
  const double range = mMax - mMin;
  // A zero range (min equal to max) gives 0.
  if (!(range > 0.0)) return 0.0;
  return std::clamp((plain - mMin) / range, 0.0, 1.0);
}

double IParam::FromNormalized(double normalized) const {
  return Constrain(mMin + std::clamp(normalized, 0.0, 1.0) * (mMax - mMin));
}

const char* IParam::GetDisplayText(int index) const {
  return (index >= 0 && index < mNumTexts) ? mTexts[index] : nullptr;
}

void IParam::GetDisplay(double plain, char* buf, size_t bufSize) const {
  if (!buf || bufSize == 0) return;
  if (mType == EParamType::kTypeEnum) {
    const double c = Constrain(plain);
    // NaN is checked before the cast to int, since casting NaN to int is undefined.
    const char* text = std::isnan(c) ? nullptr : GetDisplayText(static_cast<int>(c));
    if (text) {
      std::snprintf(buf, bufSize, "%s", text);
      return;
    }
  }
  std::snprintf(buf, bufSize, "%.*f", mDisplayPrecision, plain);
}

bool IParam::StringToValue(const char* text, double& plain) const {
  if (!text) return false;
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  for (int i = 0; i < mNumTexts; ++i) {
    // The match is exact and case-sensitive against the whole remaining text.
    if (std::strcmp(text, mTexts[i]) == 0) {
      plain = static_cast<double>(i);
      return true;
    }
  }
  char* end = nullptr;
  // strtod takes the longest numeric prefix, so "3.5 dB" gives 3.5. No digits, or an infinite or
  // NaN result, is rejected.
  const double v = std::strtod(text, &end);
  if (end == text || !std::isfinite(v)) return false;
  plain = Constrain(v);
  return true;
}

}  // namespace iplug
