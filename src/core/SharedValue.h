#pragma once
// The layers above the platform name its shared value core::SharedValue: one type, one home.
#include "platform/SharedValue.h"

namespace core {

template <typename T>
using SharedValue = platform::SharedValue<T>;

}  // namespace core
