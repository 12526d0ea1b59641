// A running copy for the one-copy tests: claims the data folder named on its command line,
// serves the requests of later copies, and ends when one asks it to quit.
#include <windows.h>
// windows.h first: shellapi.h builds on its types.
#include <shellapi.h>

#include <memory>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) return 2;
    std::unique_ptr<qv::platform::InstanceClaim> claim =
        qv::platform::claim_data_folder(qv::platform::win::to_utf8(argv[1]));
    if (!claim) return 3;
    HANDLE asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    claim->serve([] {}, [asked] { SetEvent(asked); });
    WaitForSingleObject(asked, 60000);
    return 0;
}
