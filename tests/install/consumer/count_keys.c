/* A user's program: counts the keys of a database and prints one value. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorn/vorn.h>

int main(int argc, char **argv) {
  /* The database opens only when given exactly a path and a key; otherwise db stays null and the
     usage line shows whatever vorn_errno holds. */
  vorn_db *db = argc == 3 ? vorn_open(argv[1], 0, VORN_OPEN_READ, 0600, NULL) : NULL;
  if (db == NULL) return fprintf(stderr, "usage: count_keys database key (%s)\n", vorn_strerror(vorn_errno)), 1;
  int keys = 0;
  /* The next key is fetched before the current one is freed, because vorn_next_key takes the
     current key as its position. */
  for (vorn_item key = vorn_first_key(db), next; key.bytes != NULL; key = next, ++keys) {
    next = vorn_next_key(db, key);
    free(key.bytes);
  }
  vorn_item value = vorn_fetch(db, (vorn_item){argv[2], (int32_t)strlen(argv[2])});
  printf("vorn %s: %d keys; %s = %.*s\n", VORN_VERSION_STRING, keys, argv[2], (int)value.size, value.bytes ? value.bytes : "");
  free(value.bytes);
  vorn_close(db);
  /* Exits with 1 when the fetch found no value for the key, and 0 otherwise. */
  return value.bytes == NULL;
}
