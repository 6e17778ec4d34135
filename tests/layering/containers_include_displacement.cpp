// Compiled against the containers layer only: the include must not be found,
// since the displacement layer sits above the containers.
#include "vdm.h"

int main() {
    return 0;
}
