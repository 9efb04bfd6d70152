// A program that carries a file version in its package-metadata note, as the updater's
// own executable does.
int main() {
  return 0;
}
