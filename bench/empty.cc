// The floor of starting any process.
int main() {
  return 0;
}
