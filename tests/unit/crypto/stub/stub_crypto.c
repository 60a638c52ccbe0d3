/* A library that offers only some of the names the EC bridge binds: loading it must be refused. */
void* EC_KEY_new_by_curve_name(int nid) {
  (void)nid;
  return 0;
}
void EC_KEY_free(void* key) { (void)key; }
