// Opening web addresses from the settings blocks. The toolkit has no open-address operation
// yet, so the shell installs the system's opener here; until then a link does nothing.
#pragma once

#include <functional>
#include <string>

namespace tovami::ui::links {

using Opener = std::function<void(const std::string& address)>;

// Installs the opener (UI thread); an empty one turns links off.
void SetOpener(Opener opener);
void Open(const std::string& address);

}  // namespace tovami::ui::links
