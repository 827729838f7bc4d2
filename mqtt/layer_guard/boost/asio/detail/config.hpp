// Every Boost.Asio header includes this one first: reached from the codec or the session, it stops the build.
#error "the codec and the session do no I/O: no Boost.Asio here"
