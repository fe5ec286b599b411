# The cloud words against curl on the loopback cloud test server: a catalog
# of 1,000 pages of 200 items listed by `orvik cloud catalog`.
if(TARGET orvik_cloud_session AND TARGET orvik)
  orvik_cloud_bench(cloud_words_bench orvik_cloud_session)
endif()
