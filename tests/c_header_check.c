/* Compiled as C11: the public header must be usable from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn/vorn.h"

int main(void) {
  vorn_item none = {NULL, 0};
  vorn_db *db = vorn_open("/nonexistent/vorn/c-check", 0, VORN_OPEN_READ, 0600, NULL);
  if (db != NULL || vorn_errno != VORN_E_OPEN || none.bytes != NULL) return 1;
  if (strcmp(vorn_strerror(vorn_errno), "File open error") != 0) return 1;
  if (strlen(vorn_version) != 88) return 1;
  /* Closing nothing does nothing, as free(NULL) does, and leaves the code. */
  vorn_close(NULL);
  if (vorn_errno != VORN_E_OPEN) return 1;

  /* The write API links and works from C: store, replace, fetch, delete. */
  {
    const char *path = "c_header_check.vorn";
    char key[] = "key", one[] = "one", two[] = "two";
    vorn_item k = {key, 3}, v1 = {one, 3}, v2 = {two, 3}, got;
    int ok;
    db = vorn_open(path, 512, VORN_OPEN_NEW, 0600, NULL);
    if (db == NULL) return 1;
    ok = vorn_store(db, k, v1, VORN_INSERT) == 0 && vorn_store(db, k, v2, VORN_INSERT) == 1 &&
         vorn_errno == VORN_E_CANT_REPLACE && vorn_store(db, k, v2, VORN_REPLACE) == 0 &&
         vorn_sync(db) == 0;
    got = vorn_fetch(db, k);
    ok = ok && got.bytes != NULL && got.size == 3 && memcmp(got.bytes, "two", 3) == 0;
    free(got.bytes);
    ok = ok && vorn_delete(db, k) == 0 && vorn_delete(db, k) == -1 && vorn_errno == VORN_E_NOT_FOUND;
    vorn_close(db);
    remove(path);
    if (!ok) return 1;
  }
  puts("C header check passed");
  return 0;
}
