// A program whose only purpose is to carry a file version (set at link time).
int main() { return 0; }
