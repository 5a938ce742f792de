// The engine's side of its own update: the files of channel 0 cannot be replaced while the
// upgrade program has the engine loaded, so the apply stage writes "ZelliveSelf.info" (what
// to copy, what to restart and how) and "ZelliveSelf.DAT" (the helper program, the image
// built for the engine's own target) into the update folder; the upgrade program starts the
// helper after it unloaded the engine (event 26).
#pragma once

#include <string>

#include "zellivx/environment.h"
#include "zellivx/self_helper_image.h"
#include "zellivx/state_map.h"

namespace ZELUP {

namespace LOGICAL {

class SelfUpdateWriter {
public:
    // The folder the two files go to, with a trailing backslash.
    void SetFolder(const std::wstring& folder) { folder_ = folder; }
    const std::wstring& Folder() const { return folder_; }

    // Writes both files from channel 0's update list; 1 on success. A failure sets `failed`.
    int WriteSelfUpdate(ChannelStateMap* map);

    // The command line of the restarted upgrade program. A proxy password never reaches the
    // file: the info file is plain text in a folder that others may read.
    static std::wstring RestartParameter(const UpdateEnvironment& env);

    bool failed = false;

private:
    int WriteInfo(ChannelStateMap* map, const std::wstring& path);
    int WriteHelper(const std::wstring& path);

    std::wstring folder_;
};

}  // namespace LOGICAL
}  // namespace ZELUP
