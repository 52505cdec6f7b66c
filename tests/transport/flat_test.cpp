// pelto.common itself across two processes: flat calls from here on the objects
// of a peer written against the flat interface, and its calls back. Each side
// writes what it sent and what it received as text (flat_text.h), byte for
// byte: booleans as their byte, strings as their bytes, values field by field
// with every presence flag, null handles and strings as null.
