// Owner of the precompiled test header.
