-- wrk script: POSTs the file named by the environment variable DOC as XML.
-- Usage: DOC=examples/documents/counters.xml wrk -s bench/vendor_api_post.lua URL
local f = assert(io.open(os.getenv("DOC"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml"

function done(summary, latency, requests)
  io.write(string.format("p50 %.2f ms, p99 %.2f ms, requests %d, errors: status %d, connect %d, timeout %d\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.requests,
    summary.errors.status, summary.errors.connect, summary.errors.timeout))
end
