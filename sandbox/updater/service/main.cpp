// zavoupd.exe: console program, service and COM local server in one.
#include "update_service.h"

int wmain() {
    static zavoupd::ServiceContext context;
    zavoupd::KUpdateServiceImpl service;
    return zavoupd::serviceProgramMain(service, context);
}
