/* Compiled as C11 with -pedantic: the public headers must stay plain C. */
#include "jev.h"
#include "msgq.h"

int c_header_check_anchor(void);
int c_header_check_anchor(void) { return 0; }
