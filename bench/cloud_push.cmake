# The upload of 1 GiB of captured objects to the loopback cloud test server
# against curl -T uploading the same objects one at a time.
if(TARGET orvik_cloud_push)
  orvik_cloud_bench(cloud_push_bench orvik_cloud_push orvik_cloud_session)
endif()
