// Every OpenSSL header includes this one: reached from the codec or the session, it stops the build.
#error "the codec and the session do no I/O: no OpenSSL here"
