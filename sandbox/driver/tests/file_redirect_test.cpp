#include "file_fixture.h"
