/* Compiled as C11: the public header must be usable from C. */
#include <stdio.h>
#include <string.h>

#include "vorn/vorn.h"

int main(void) {
  vorn_item none = {NULL, 0};
  vorn_db *db = vorn_open("/nonexistent/vorn/c-check", 0, VORN_OPEN_READ, 0600, NULL);
  if (db != NULL || vorn_errno != VORN_E_OPEN || none.bytes != NULL) return 1;
  if (strcmp(vorn_strerror(vorn_errno), "File open error") != 0) return 1;
  if (strlen(vorn_version) != 88) return 1;
  puts("C header check passed");
  return 0;
}
