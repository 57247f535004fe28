#pragma once
// A plug-in parameter: metadata set once at construction, and a live value stored whole (one
// atomic 64-bit store) so that a reader on any thread never sees a torn value.

#include <atomic>
#include <cstddef>
#include <initializer_list>

namespace iplug {

class IParam {
 public:
  enum class EParamType { kTypeNone, kTypeDouble, kTypeEnum };
  enum EShape { ShapeLinear };
  enum EFlags { kFlagsNone = 0, kFlagStepped = 1 << 0, kFlagCannotAutomate = 1 << 1 };
  static constexpr int kMaxEnumItems = 8;
  static constexpr size_t kTextSize = 32;

  IParam() = default;
  IParam(const IParam&) = delete;
  IParam& operator=(const IParam&) = delete;

  // [host thread, construction]
  void InitDouble(const char* name, double defaultVal, double minVal, double maxVal, double step,
                  const char* label = "", int flags = 0, const char* group = "",
                  EShape shape = ShapeLinear);
  // [host thread, construction] Items beyond kMaxEnumItems are dropped; the enumeration is
  // stepped with step 1 over 0 .. nEnums - 1.
  void InitEnum(const char* name, int defaultVal, int nEnums, const char* label, int flags,
                const char* group, std::initializer_list<const char*> texts);

  // [any thread] Live value, plain (in the parameter's own unit and range).
  double Value() const { return mValue.load(std::memory_order_relaxed); }
  int Int() const { return static_cast<int>(Value()); }
  double GetNormalized() const { return ToNormalized(Value()); }

  // [any thread] Rounds to the step when stepped (halves away from zero), clamps to the range,
  // and stores the result whole. A value that is not a number is stored as given; callers that
  // read untrusted input decide what to do with it first.
  void Set(double plain) { mValue.store(Constrain(plain), std::memory_order_relaxed); }
  void SetNormalized(double normalized) { Set(FromNormalized(normalized)); }
  void SetToDefault() { Set(mDefault); }

  double Constrain(double plain) const;
  double ToNormalized(double plain) const;         // 0..1, linear shape
  double FromNormalized(double normalized) const;  // plain, constrained

  // Text of a plain value: the enumeration item, or the number with as many decimals as the
  // step has (at most 6). Writes at most bufSize bytes including the terminator.
  void GetDisplay(double plain, char* buf, size_t bufSize) const;
  // Parses text typed by a user or sent by a host: an item text, or a number (a trailing label
  // is allowed). Returns false when nothing usable was found; the result is constrained.
  bool StringToValue(const char* text, double& plain) const;

  const char* GetName() const { return mName; }
  const char* GetLabel() const { return mLabel; }
  const char* GetGroup() const { return mGroup; }
  double GetMin() const { return mMin; }
  double GetMax() const { return mMax; }
  double GetStep() const { return mStep; }
  double GetDefault(bool normalized = false) const {
    return normalized ? ToNormalized(mDefault) : mDefault;
  }
  int GetFlags() const { return mFlags; }
  bool IsStepped() const { return (mFlags & kFlagStepped) != 0; }
  EParamType Type() const { return mType; }
  EShape Shape() const { return mShape; }
  int NDisplayTexts() const { return mNumTexts; }
  const char* GetDisplayText(int index) const;

 private:
  static void CopyText(char* dst, const char* src);

  std::atomic<double> mValue{0.0};
  EParamType mType = EParamType::kTypeNone;
  EShape mShape = ShapeLinear;
  double mDefault = 0.0;
  double mMin = 0.0;
  double mMax = 1.0;
  double mStep = 0.0;
  int mFlags = 0;
  int mNumTexts = 0;
  int mDisplayPrecision = 0;
  char mName[kTextSize] = {};
  char mLabel[kTextSize] = {};
  char mGroup[kTextSize] = {};
  char mTexts[kMaxEnumItems][kTextSize] = {};
};

static_assert(std::atomic<double>::is_always_lock_free, "parameter values must be stored whole");

}  // namespace iplug
