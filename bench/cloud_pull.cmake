# The pull of a 1 GiB version from the loopback cloud test server against
# curl fetching the same signed URLs four at a time, the bytes written per
# 8 MiB object, and the object check over 1,000 objects against sha256sum.
if(TARGET orvik_cloud_pull)
  orvik_cloud_bench(cloud_pull_bench orvik_cloud_pull)
endif()
