# The cloud HTTPS client against curl on the loopback cloud test server: one
# 64 MiB GET, an 8 MiB object in 1 MiB ranges, and reading the sealed
# credentials.
if(TARGET orvik_cloud_session)
  orvik_cloud_bench(cloud_session_bench orvik_cloud_session)
endif()
