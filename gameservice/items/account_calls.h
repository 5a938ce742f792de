// The two account calls the application manager makes: the software list is synchronised
// when an application is opened and an application leaves it when it is deleted. They are
// made only when the service has an account object; AccountCallsOf is the one place that
// reaches that object's interface.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include "gryd_core.h"

namespace gryd {

// The account interface of the service's account object (a new reference), or null when
// there is no account object or it does not offer it.
IGrydAccount* AccountCallsOf(IUnknown* account);

}  // namespace gryd
