// A program that is not thread-exercise: it prints lines of markup and script, and its arguments,
// as a page of its run must show them: as text, changing nothing.
#include <cstdio>

int main(int argc, char *argv[])
{
    std::puts("Hello, KESTIV World!!");
    std::puts("</script><script>document.title = 'taken'; document.body.dataset.taken = 'yes';</script>");
    std::puts("<b id=\"injected\">bold</b><img src=\"x\" onerror=\"document.title = 'taken'\">");
    std::puts("\"double\" 'single' & \\u003c/script> <!-- a comment");
    for (int argument = 1; argument < argc; ++argument) {
        std::puts(argv[argument]);
    }
    return 0;
}
