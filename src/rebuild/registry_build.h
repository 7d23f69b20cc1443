// The registry build: a complete new company registry in the temporary store
// "temp" of the program's directory. Every code of KnownCodes gets an empty
// placeholder record, then every company found gets its own, named by its
// code ("Azienda di prova" for the test company "YY").
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "rebuild/discovery.h"
#include "rebuild/module1.h"

namespace rebuild {

inline constexpr char kTempStoreName[] = "temp";
inline constexpr char kTestCompanyCode[] = "YY";
inline constexpr char kTestCompanyName[] = "Azienda di prova";
inline constexpr char kCreateErrorMessage[] = "Errore creazione file temp ";

// The text shown when the creation of the temporary store fails: the fixed
// text, then the result in decimal with a leading space when it is not
// negative ("... temp  5", "... temp -1").
std::string CreateErrorText(int16_t result);

// Builds the temporary store with the store calls of `module1`: kill, create,
// open, the placeholders in table order, the companies in the order found,
// close. A failed creation is reported and the build carries on. Returns 0
// when every call from the creation to the close returned 0: only then is
// the temporary store a complete registry. Otherwise returns the result that
// tells best why it is not: the removal of the old temporary store when the
// library refused it (another program holds it, the user may not remove it),
// else the first call that failed; that call also goes to Ui::Report.
// The store's path is joined with the separator of `platform`'s file system.
// When `raced` is given, it tells whether the failure is what another copy
// of the program building in the same folder at the same moment causes: temp
// held by another (in use), or created or deleted by another between this
// build's own calls (the creation meeting another's temp right after this
// build deleted it, the open not finding whole the temp just created). The
// build then stops at once, without the creation's box: the caller decides
// whether to try again.
int16_t BuildRegistry(Module1 &module1, Platform &platform, const FoundCompanies &found,
                      bool *raced = nullptr);

}  // namespace rebuild
