// The input device the user chose, as the recording plugin lists it.
#pragma once

#include <QString>

namespace lumro {

struct PreferredMicrophone {
    QString id;
    QString label; // may be empty
    friend bool operator==(const PreferredMicrophone&, const PreferredMicrophone&) = default;
};

} // namespace lumro
