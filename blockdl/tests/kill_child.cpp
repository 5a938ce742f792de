// Downloads one URL and exits 0 when the file is complete, 2 otherwise. The kill test
// terminates it at random points.
#include <cstdlib>

#include "multi_download.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 3;
    zeldl::GlobalStartup();
    zeldl::KMultiTaskDownload d;
    d.SetConnectionCount(_wtoi(argv[3]));
    LONG result = 0;
    int ok = d.Download(argv[1], argv[2], &result);
    return ok == 1 ? 0 : 2;
}
